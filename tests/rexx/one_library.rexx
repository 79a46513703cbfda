/* Both module names reach one loaded library: a variable set through the
   functions registered under "ZODER" is read through a function registered
   from "zoder", and only one server thread exists. */
f = 0
/* A sanitizer's runtime may add threads of its own: it says so here. */
counting = value('ZODER_TEST_COUNT_THREADS', , 'ENVIRONMENT') \== '0'
call RxFuncAdd 'ZolLoadFuncs', 'zoder', 'ZolLoadFuncs'
f = f + 'EXPECT'('load', ZolLoadFuncs(), '')
f = f + 'EXPECT'('registered', RxFuncQuery('ZodErValue'), 0)
call RxFuncAdd 'LowerValue', 'zoder', 'ZodErValue'
call RxFuncAdd 'UpperValue', 'ZODER', 'ZodErValue'
before = 'THREADS'()
call ZodErValue 'ONE', 'set under ZODER'
f = f + 'EXPECT'('read via zoder', LowerValue('ONE'), 'set under ZODER')
call LowerValue 'TWO', 'set under zoder'
f = f + 'EXPECT'('read via ZODER', UpperValue('TWO'), 'set under zoder')
if counting then f = f + 'EXPECT'('one server thread', 'THREADS'(), before + 1)
if f = 0 then say 'one library: all passed'
exit f
