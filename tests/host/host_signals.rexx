/* Shared variables while the process gets the host's signals: a HALT
   handler counts them, and every value set is still there at the end. */
call RxFuncAdd 'ZolLoadFuncs', 'zoder', 'ZolLoadFuncs'
call ZolLoadFuncs
call on halt name gotHalt
halts = 0
call ZodErValue 'READY', 'yes'
say 'ready'
i = 0
do until stream('stop', 'c', 'query exists') \= ''
  i = i + 1
  call ZodErValue 'V.'i, i
  if ZodErValue('V.'i) \= i then do; say 'lost' i; exit 1; end
end
do j = 1 to i
  if ZodErValue('V.'j) \= j then do; say 'lost after' j; exit 1; end
end
say 'passed' i 'halts' halts
exit 0
gotHalt:
  halts = halts + 1
  return
