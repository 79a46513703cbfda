/* Run on several threads at once by zoder-run: each thread opens, flushes
   and closes files of its own, round after round. Four threads hold at most
   twelve profiles together, so every open must succeed; and each name must
   be held exactly while its thread has it open, which a slot taken or
   emptied by another thread would break. Argument: thread number, rounds. */
parse arg thread rounds .
f = 0
call RxFuncAdd 'ZolLoadFuncs', 'zoder', 'ZolLoadFuncs'
call ZolLoadFuncs
dir = value('ZODER_TEST_TMP', , 'ENVIRONMENT')'/prf_threads/t'thread
address system 'rm -rf "'dir'" && mkdir -p "'dir'"'
do r = 1 to rounds
    do k = 1 to 3
        n.k = dir'/Round'r'_'k'.ini'
        got = ZodErPrfOpen(n.k)
        if got \== n.k then f = f + 'EXPECT'('thread' thread 'round' r 'open' k, got, n.k)
    end
    do k = 1 to 3
        if \Held(n.k) then f = f + 'EXPECT'('thread' thread 'round' r 'held' k, 0, 1)
    end
    do k = 1 to 3
        /* close by another letter case every other time */
        if k // 2 then call ZodErPrfClose translate(n.k)
        else call ZodErPrfClose n.k
        if Held(n.k) then f = f + 'EXPECT'('thread' thread 'round' r 'closed' k, 1, 0)
    end
end
exit f

Held: procedure
    name = arg(1)
    address system 'rm -f "'name'"'
    call ZodErPrfFlush name
    return stream(name, 'c', 'query exists') \== ''
