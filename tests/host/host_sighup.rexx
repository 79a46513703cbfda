/* Package calls that a SIGHUP interrupts: it raises HALT, whose SIGNAL ON
   HALT handler calls the package too, and every value is right at the
   end. ARG: a tag of this run's names (runs in one process keep apart) and
   the length of the value set over and over. */
parse arg tag size .
call RxFuncAdd 'ZolLoadFuncs', 'zoder', 'ZolLoadFuncs'
call ZolLoadFuncs
big = copies('x', size)
i = 1
call ZodErValue tag'.BIG', big
signal on halt
say 'ready' tag
do i = 1
  call ZodErValue tag'.BIG', big
  call ZodErValue tag'.V.'i, i
  if ZodErValue(tag'.V.'i) \= i then do; say 'lost' i; exit 1; end
end
halt:
  r = ZodErValue(tag'.H', i)
  if r \= 'ERROR:' then do; say 'the first set of H returned ['r']'; exit 1; end
  if ZodErValue(tag'.H') \= i then do; say 'H is ['ZodErValue(tag'.H')'], not' i; exit 1; end
  do j = i to i + 50
    call ZodErValue tag'.V.'j, j
    if ZodErValue(tag'.V.'j) \= j then do; say 'lost after the halt' j; exit 1; end
  end
  do j = 1 to i + 50
    if ZodErValue(tag'.V.'j) \= j then do; say 'lost at the end' j; exit 1; end
  end
  if ZodErValue(tag'.BIG') \== big then do; say 'BIG changed'; exit 1; end
  say 'passed' tag i
  exit 0
