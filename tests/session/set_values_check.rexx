/* Reads what set_values.rexx left in the session. */
call RxFuncAdd 'ZolLoadFuncs', 'zoder', 'ZolLoadFuncs'
call ZolLoadFuncs
f = 0
f = f + 'EXPECT'('seen by a new process', ZodErValue('GREETING'), 'hello')
f = f + 'EXPECT'('second set', ZodErValue('greeting', 'again'), '')
all = xrange('00'x, 'ff'x)
f = f + 'EXPECT'('every byte', ZodErValue('BYTES') == all || all, 1)
f = f + 'EXPECT'('a MiB', ZodErValue('BIG') == copies('0123456789abcdef', 65536), 1)
sizes = 1048575 1048576 1048577 2097153
do s = 1 to words(sizes)
  n = word(sizes, s)
  v = left(copies(xrange('00'x, 'fa'x), n % 251 + 1), n)
  f = f + 'EXPECT'('back whole,' n 'bytes', ZodErValue('FRAMED.'s) == v, 1)
end
f = f + 'EXPECT'('tail via shared i', ZodErValue('stem.i'), 'tailed')
f = f + 'EXPECT'('drop', ZodErDrop('gone'), '')
f = f + 'EXPECT'('dropped', ZodErValue('GONE'), 'GONE')
if f = 0 then say 'across processes: all passed'
exit f
