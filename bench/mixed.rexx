/* mixed.rexx: one thread's share of the mixed load, run by zoder-run.
   Argument: the thread number (given by zoder-run) and the number of
   set+fetch pairs. Prints "mixed THREAD START END" with the times of day
   at which the loop began and ended. */
parse arg thread pairs .
call RxFuncAdd 'ZolLoadFuncs', 'zoder', 'ZolLoadFuncs'
call ZolLoadFuncs
name = 'MIX'thread
x = ZodErValue(name, 0)
start = time('L')
do i = 1 to pairs
  x = ZodErValue(name, i)
  x = ZodErValue(name)
end
finish = time('L')
if x \= pairs then do
  say 'error: thread' thread 'read' x 'after setting' pairs
  exit 1
end
say 'mixed' thread start finish
exit 0
