/* envchurn.rexx DONE THREADS ROUNDS, under zoder-run -t THREADS: once the
   other threads have loaded the functions and made a call (each says so in
   DONE.n: the interpreter's own loading reads the environment), thread 1
   changes the environment ROUNDS times (a new variable each time, so that
   it grows and moves) and then makes the file DONE, while the others call
   a session that is not there (each call connects anew) until DONE exists.
   Every call answers as out of reach; nothing crashes. */
parse arg thread done threads rounds .
call RxFuncAdd 'ZolLoadFuncs', 'zoder', 'ZolLoadFuncs'
call ZolLoadFuncs
call ZodErValue 'A'thread, 0  /* the session chosen before any change */
if thread = 1 then do
    do t = 2 to threads
        do while stream(done'.'t, 'c', 'query exists') = ''
        end
    end
    do i = 1 to rounds
        call value 'ZODER_CHURN_'i, copies('x', i // 300), 'ENVIRONMENT'
        call value 'XDG_RUNTIME_DIR', '/nowhere/'i, 'ENVIRONMENT'
    end
    call lineout done, 'done'
    call lineout done
    exit 0
end
call lineout done'.'thread, 'ready'
call lineout done'.'thread
do i = 1 while stream(done, 'c', 'query exists') = ''
    r = ZodErValue('A'thread, i)
    if r \= 'ERROR:' then do
        say 'FAIL set' i 'in thread' thread 'answered' r
        exit 1
    end
end
exit 0
