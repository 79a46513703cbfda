/* Mixed set, fetch and drop on many threads (zoder-run -t N -r R), every
   result checked: each thread works on names of its own, so it knows what
   every fetch must give, and also writes one name all threads share, whose
   value must always be one some thread wrote. Arg: thread, operations. */
parse arg me ops .
f = 0
call RxFuncAdd 'ZolLoadFuncs', 'zoder', 'ZolLoadFuncs'
call ZolLoadFuncs
mine = 'T'me'.'
call ZodErDrop mine'*'   /* not a symbol: ignored */
do k = 0 to 9
    call ZodErDrop mine || k
end
known. = ''
set. = 0
do i = 1 to ops
    k = i // 10
    name = mine || k
    select
        when i // 7 = 0 then do
            call ZodErDrop name
            set.k = 0
        end
        when i // 3 = 0 then do
            got = ZodErValue(name)
            if set.k then want = known.k
            else want = translate(name)
            if got \== want then f = f + 'EXPECT'('thread' me 'op' i name, got, want)
        end
        otherwise
            value = me'-'i || copies('.', i // 300)
            r = ZodErValue(name, value)
            /* A set reports ERROR: exactly when the name had no value. */
            if set.k then want = ''
            else want = 'ERROR:'
            if r \== want then f = f + 'EXPECT'('set' me i name, r, want)
            known.k = value
            set.k = 1
            call ZodErValue 'SHARED', value
            s = ZodErValue('SHARED')
            parse var s who '-' .
            if \datatype(who, 'W') then f = f + 'EXPECT'('shared value' me i, s, 'n-...')
    end
end
exit f
