/* Run repeatedly in one process (zoder-run -r N): each run finds what the
   run before it left. Arg: thread number, number of runs. */
parse arg me runs .
f = 0
call RxFuncAdd 'ZolLoadFuncs', 'zoder', 'ZolLoadFuncs'
call ZolLoadFuncs
seen = ZodErValue('RUNS')
if seen == 'RUNS' then do   /* the first run: nothing set yet */
    seen = 0
    expected = 'HISTORY'
end
else expected = numbers(seen)
f = f + 'EXPECT'('history after' seen 'runs', ZodErValue('HISTORY'), expected)
call ZodErValue 'RUNS', seen + 1
call ZodErValue 'HISTORY', numbers(seen + 1)
if seen + 1 = runs then say 'run' runs 'saw' seen 'earlier runs'
exit f

numbers: procedure   /* '1 2 ... n' */
    parse arg n
    s = ''
    do i = 1 to n
        s = s i
    end
    return strip(s)
