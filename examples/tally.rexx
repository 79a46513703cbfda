/* tally.rexx: zoder-run -t 4 -r 3 ./tally.rexx */
parse arg me .
loaded = RxFuncAdd('ZolLoadFuncs', 'zoder', 'ZolLoadFuncs')  /* per thread */
if loaded \= 0 & loaded \= 10 then do
    say 'cannot load zoder:' RxFuncErrMsg()
    exit 1
end
call ZolLoadFuncs
runs = ZodErValue('RUNS.'me)
if \datatype(runs, 'W') then runs = 0
call ZodErValue 'RUNS.'me, runs + 1
say 'thread' me 'run' runs + 1
