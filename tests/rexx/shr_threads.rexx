/* Run on 8 threads at once (zoder-run -t 8): every thread makes its first
   call at the same moment; exactly one server thread results; what each
   thread sets, every other thread sees. Arg: thread number, thread count. */
parse arg me total .
f = 0
/* A sanitizer's runtime may add threads of its own: it says so here. */
counting = value('ZODER_TEST_COUNT_THREADS', , 'ENVIRONMENT') \== '0'
call RxFuncAdd 'ZolLoadFuncs', 'zoder', 'ZolLoadFuncs'
call ZolLoadFuncs

call ZodErValue 'FROM.'me, 'thread' me 'says' copies(me, 300)
call ZodErValue 'ARRIVED.'me, 1
/* Wait until every thread has arrived: none has ended yet, so the process
   holds the host's main thread, the workers and the one server. */
do t = 1 to total
    do while ZodErValue('ARRIVED.'t) \== 1
        call sleep 0   /* yield; only the condition ends the wait */
    end
end
if counting then f = f + 'EXPECT'('threads of the process', 'THREADS'(), total + 2)
do t = 1 to total
    f = f + 'EXPECT'('seen from' t, ZodErValue('FROM.'t), 'thread' t 'says' copies(t, 300))
end
call ZodErValue 'COUNTED.'me, 1
do t = 1 to total
    do while ZodErValue('COUNTED.'t) \== 1
        call sleep 0
    end
end
exit f
