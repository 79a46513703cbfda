/* threads.rexx: run with zoder-run -t 4 examples/threads.rexx
   Every thread registers for itself, leaves a note, and waits until it can
   read the notes of all the others. */
parse arg me .
loaded = RxFuncAdd('ZolLoadFuncs', 'zoder', 'ZolLoadFuncs')
if loaded \= 0 & loaded \= 10 then do  /* 10: this thread has it already */
    say 'cannot load zoder:' RxFuncErrMsg()
    exit 1
end
call ZolLoadFuncs
call ZodErValue 'NOTE.'me, 'thread' me 'was here'
do forever
    missing = 0
    do t = 1 to 4
        if ZodErValue('NOTE.'t) == 'NOTE.'t then missing = missing + 1
    end
    if missing = 0 then leave
    call sleep 0
end
say 'thread' me 'read all four notes, e.g.' ZodErValue('NOTE.' || (me // 4 + 1))
