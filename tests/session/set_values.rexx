/* One process of a session sets; set_values_check.rexx, a later process, reads. */
call RxFuncAdd 'ZolLoadFuncs', 'zoder', 'ZolLoadFuncs'
call ZolLoadFuncs
f = 0
f = f + 'EXPECT'('first set is new', ZodErValue('greeting', 'hello'), 'ERROR:')
all = xrange('00'x, 'ff'x)
call ZodErValue 'BYTES', all || all
call ZodErValue 'BIG', copies('0123456789abcdef', 65536)
call ZodErValue 'i', 'K1'
call ZodErValue 'STEM.K1', 'tailed'
call ZodErValue 'GONE', 'soon'
exit f
