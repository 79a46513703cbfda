/* A drop before any ZodErValue answers empty and starts no thread; the
   first ZodErValue starts exactly one. */
f = 0
/* A sanitizer's runtime may add threads of its own: it says so here. */
counting = value('ZODER_TEST_COUNT_THREADS', , 'ENVIRONMENT') \== '0'
call RxFuncAdd 'ZolLoadFuncs', 'zoder', 'ZolLoadFuncs'
call ZolLoadFuncs
before = 'THREADS'()
f = f + 'EXPECT'('drop result', ZodErDrop('NEVER.SET'), '')
if counting then f = f + 'EXPECT'('threads after drop', 'THREADS'(), before)
f = f + 'EXPECT'('first set', ZodErValue('A', 1), 'ERROR:')
if counting then f = f + 'EXPECT'('threads after first value', 'THREADS'(), before + 1)
do 50
    call ZodErValue 'A', 2
end
if counting then f = f + 'EXPECT'('no more threads later', 'THREADS'(), before + 1)
exit f
