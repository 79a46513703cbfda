/* Under zoder-run -t N: thread 1 changes the environment over and over
   while the others call a session that is not there (each call connects
   anew). Every call answers as out of reach; nothing crashes. */
parse arg thread rounds .
call RxFuncAdd 'ZolLoadFuncs', 'zoder', 'ZolLoadFuncs'
call ZolLoadFuncs
if thread = 1 then call ZodErValue 'A1', 0  /* the session chosen before any change */
if thread = 1 then do i = 1 to rounds * 4
    call value 'ZODER_CHURN_'i // 50, copies('x', i // 300), 'ENVIRONMENT'
    call value 'XDG_RUNTIME_DIR', '/nowhere/'i, 'ENVIRONMENT'
end
else do i = 1 to rounds
    r = ZodErValue('A'thread, i)
    if r \= 'ERROR:' then do
        say 'FAIL set' i 'in thread' thread 'answered' r
        exit 1
    end
end
exit 0
