/* count.rexx: run it three times in one process and the count goes on */
loaded = RxFuncAdd('ZolLoadFuncs', 'zoder', 'ZolLoadFuncs')
if loaded \= 0 & loaded \= 10 then do  /* 10: this thread has it already */
    say 'cannot load zoder:' RxFuncErrMsg()
    exit 1
end
call ZolLoadFuncs

n = ZodErValue('COUNT')
if datatype(n, 'W') = 0 then n = 0
call ZodErValue 'COUNT', n + 1
say 'this process has run me' n + 1 'times'
