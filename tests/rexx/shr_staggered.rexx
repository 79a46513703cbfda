/* Threads that end one after another while the others go on (zoder-run
   -t N): thread T makes BASE * T set and fetch pairs on a name of its own,
   so the interpreter instances of the early threads end while the later
   ones still hand requests over. Every fetch must give back what the same
   thread set just before. Arg: thread number, BASE. */
parse arg me base .
call RxFuncAdd 'ZolLoadFuncs', 'zoder', 'ZolLoadFuncs'
call ZolLoadFuncs
name = 'STAGGER.'me
call ZodErValue name, 0
do i = 1 to base * me
    call ZodErValue name, i
    x = ZodErValue(name)
    if x \== i then do
        say 'FAIL thread' me 'pair' i 'of' base * me 'read <' || x || '>'
        exit 1
    end
end
exit 0
