/* Long values and long names, at the lengths where the result moves from
   the 256-byte buffer to storage the pool allocates and Regina frees; any
   bytes. Under valgrind and the sanitizers this is the leak and bounds
   check of those paths. */
call RxFuncAdd 'ZolLoadFuncs', 'zoder', 'ZolLoadFuncs'
call ZolLoadFuncs
f = 0
bytes = xrange('00'x, 'ff'x)
lengths = 0 1 254 255 256 257 511 4096 65535 65536 200000
do round = 1 to 2
    do i = 1 to words(lengths)
        n = word(lengths, i)
        v = left(copies(bytes, n % 256 + 1), n)
        call ZodErValue 'R.LEN'i, v
        f = f + 'EXPECT'('round' round 'length' n, ZodErValue('r.len'i), v)
    end
end
/* Values replaced by shorter and longer ones, and dropped. */
call ZodErValue 'SWAP', copies('x', 70000)
call ZodErValue 'SWAP', 'short'
f = f + 'EXPECT'('long then short', ZodErValue('SWAP'), 'short')
call ZodErValue 'SWAP', copies('y', 300)
f = f + 'EXPECT'('short then long', ZodErValue('SWAP'), copies('y', 300))
f = f + 'EXPECT'('drop long', ZodErDrop('SWAP'), '')
f = f + 'EXPECT'('dropped long', ZodErValue('SWAP'), 'SWAP')
/* Compound tails up to the longest handed to Regina's pool, and past it. */
ok = 'X.'copies('t', 2048)
f = f + 'EXPECT'('longest tail set', ZodErValue(ok, 'kept'), 'ERROR:')
f = f + 'EXPECT'('longest tail fetch', ZodErValue(ok), 'kept')
f = f + 'EXPECT'('longest tail drop', ZodErDrop(ok), '')
over = 'X.'copies('t', 2049)
f = f + 'EXPECT'('tail too long set', ZodErValue(over, 'v'), 'ERROR:')
f = f + 'EXPECT'('tail too long fetch', ZodErValue(over), '')
f = f + 'EXPECT'('tail too long drop', ZodErDrop(over), '')
dots = copies('.', 65535)
f = f + 'EXPECT'('dots set', ZodErValue(dots, 'v'), 'ERROR:')
f = f + 'EXPECT'('dots fetch', ZodErValue(dots), '')
f = f + 'EXPECT'('still serving', ZodErValue('r.len3'), left(copies(bytes, 1), 254))
do i = 1 to words(lengths)
    call ZodErDrop 'R.LEN'i
end
if f = 0 then say 'reliability: all passed'
exit f
