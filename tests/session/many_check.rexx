/* After many.rexx: every key of every process and thread, from a new process. */
parse arg procs threads n .
call RxFuncAdd 'ZolLoadFuncs', 'zoder', 'ZolLoadFuncs'
call ZolLoadFuncs
f = 0
do p = 1 to procs
    do t = 1 to threads
        do i = 1 to n
            v = p'-'t'-'i'-'copies('v', i // 300)
            if ZodErValue('K.'p'.'t'.'i) \== v then
                f = f + 'EXPECT'('key' p t i, ZodErValue('K.'p'.'t'.'i), v)
        end
    end
end
if f = 0 then say 'every value of' procs * threads 'threads: all passed'
exit f
