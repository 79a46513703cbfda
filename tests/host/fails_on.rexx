/* Fails only in the run named by its arguments: thread T, run R. */
parse arg me t r .
call RxFuncAdd 'ZolLoadFuncs', 'zoder', 'ZolLoadFuncs'
call ZolLoadFuncs
key = 'RUN.'me
n = ZodErValue(key)
if \datatype(n, 'W') then n = 0
n = n + 1
call ZodErValue key, n
say 'thread' me 'run' n
if me = t & n = r then exit 3
exit 0
