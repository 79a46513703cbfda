/* A writer of a kept session: from LAST + 1 on, sets K.i = i, drops
   K.(i - 1000), then sets LAST = i;
   says "done i" once LAST's set answered as a replace, "" (both sets then
   answered as done), "failed i" when it answered "ERROR:". */
call RxFuncAdd 'ZolLoadFuncs', 'zoder', 'ZolLoadFuncs'
call ZolLoadFuncs
last = ZodErValue('LAST')
if datatype(last, 'W') = 0 then do
    say 'bad LAST' last
    exit 1
end
do i = last + 1 to last + 100000
    call ZodErValue 'K.'i, i
    /* The oldest dropped: the names kept stay few, however fast the machine. */
    if i > 1000 then call ZodErDrop 'K.'i - 1000
    if ZodErValue('LAST', i) \== '' then do
        say 'failed' i
        exit 0
    end
    say 'done' i
    call lineout
end
