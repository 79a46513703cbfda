/* One process of a session sets; set_values_check.rexx, a later process, reads. */
call RxFuncAdd 'ZolLoadFuncs', 'zoder', 'ZolLoadFuncs'
call ZolLoadFuncs
f = 0
f = f + 'EXPECT'('first set is new', ZodErValue('greeting', 'hello'), 'ERROR:')
all = xrange('00'x, 'ff'x)
call ZodErValue 'BYTES', all || all
call ZodErValue 'BIG', copies('0123456789abcdef', 65536)
/* Values just under, at and over the wire's frame of a MiB, and over two;
   a pattern of 251 bytes shows a frame lost, doubled or out of place. */
sizes = 1048575 1048576 1048577 2097153
do s = 1 to words(sizes)
  n = word(sizes, s)
  v = left(copies(xrange('00'x, 'fa'x), n % 251 + 1), n)
  call ZodErValue 'FRAMED.'s, v
  f = f + 'EXPECT'('back whole in the setter,' n 'bytes', ZodErValue('FRAMED.'s) == v, 1)
end
call ZodErValue 'i', 'K1'
call ZodErValue 'STEM.K1', 'tailed'
call ZodErValue 'GONE', 'soon'
exit f
