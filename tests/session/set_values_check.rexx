/* Reads what set_values.rexx left in the session. */
call RxFuncAdd 'ZolLoadFuncs', 'zoder', 'ZolLoadFuncs'
call ZolLoadFuncs
f = 0
f = f + 'EXPECT'('seen by a new process', ZodErValue('GREETING'), 'hello')
f = f + 'EXPECT'('second set', ZodErValue('greeting', 'again'), '')
all = xrange('00'x, 'ff'x)
f = f + 'EXPECT'('every byte', ZodErValue('BYTES') == all || all, 1)
f = f + 'EXPECT'('a MiB', ZodErValue('BIG') == copies('0123456789abcdef', 65536), 1)
f = f + 'EXPECT'('tail via shared i', ZodErValue('stem.i'), 'tailed')
f = f + 'EXPECT'('drop', ZodErDrop('gone'), '')
f = f + 'EXPECT'('dropped', ZodErValue('GONE'), 'GONE')
if f = 0 then say 'across processes: all passed'
exit f
