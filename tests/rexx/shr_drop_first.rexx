/* A drop before any ZodErValue answers empty and starts no thread; the
   first ZodErValue starts exactly one. */
f = 0
call RxFuncAdd 'ZolLoadFuncs', 'zoder', 'ZolLoadFuncs'
call ZolLoadFuncs
before = 'THREADS'()
f = f + 'EXPECT'('drop result', ZodErDrop('NEVER.SET'), '')
f = f + 'EXPECT'('threads after drop', 'THREADS'(), before)
f = f + 'EXPECT'('first set', ZodErValue('A', 1), 'ERROR:')
f = f + 'EXPECT'('threads after first value', 'THREADS'(), before + 1)
do 50
    call ZodErValue 'A', 2
end
f = f + 'EXPECT'('no more threads later', 'THREADS'(), before + 1)
exit f
