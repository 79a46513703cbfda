/* Shared variables as one program sees them: set, fetch, drop, case,
   compound tails, long values and any bytes, and every wrong call. */
f = 0
call RxFuncAdd 'ZolLoadFuncs', 'zoder', 'ZolLoadFuncs'
call ZolLoadFuncs

f = f + 'EXPECT'('first set is new', ZodErValue('count', 5), 'ERROR:')
f = f + 'EXPECT'('second set', ZodErValue('COUNT', 6), '')
f = f + 'EXPECT'('fetch folds case', ZodErValue('Count'), 6)
f = f + 'EXPECT'('unset is its name', ZodErValue('nothing.here'), 'NOTHING.HERE')
f = f + 'EXPECT'('drop', ZodErDrop('count'), '')
f = f + 'EXPECT'('dropped', ZodErValue('count'), 'COUNT')
f = f + 'EXPECT'('drop unset', ZodErDrop('never'), '')

/* The caller's own variables play no part: tails resolve in the shared set. */
i = 'LOCAL'
call ZodErValue 'i', 'K1'
call ZodErValue 'stem.K1', 'tailed'
f = f + 'EXPECT'('tail via shared i', ZodErValue('stem.i'), 'tailed')
f = f + 'EXPECT'('tail literal', ZodErValue('STEM.k1'), 'tailed')
f = f + 'EXPECT'('local i untouched', i, 'LOCAL')

/* Lengths around the 256-byte result buffer, a MiB, and every byte; in a
   session also around what a connection's shared memory holds (a set of
   LEN takes 31 bytes beside its value; 64 KiB at first, 8 MiB at most). */
lengths = '0 1 254 255 256 257 4096 65505 65506 1048576 8388577 8388578 9000000'
do k = 1 to words(lengths)
    n = word(lengths, k)
    v = left(copies('0123456789abcdef', n % 16 + 1), n)
    call ZodErValue 'LEN', v
    w = ZodErValue('LEN')
    f = f + 'EXPECT'('length' n, length(w), n)
    f = f + 'EXPECT'('value' n, w == v, 1)
end
all = xrange('00'x, 'ff'x)
call ZodErValue 'BYTES', all || all
f = f + 'EXPECT'('every byte', ZodErValue('BYTES') == all || all, 1)
call ZodErValue 'Z', '00'x
f = f + 'EXPECT'('a lone zero byte', c2x(ZodErValue('Z')), '00')
long = 'S.' || copies('t', 300)
f = f + 'EXPECT'('long unset compound', ZodErValue(long), translate(long))

/* Wrong calls raise error 40; an empty name does after starting the server. */
f = f + 'EXPECT'('value no args', 'RAISES'("ZodErValue()"), 40)
f = f + 'EXPECT'('value 3 args', 'RAISES'("ZodErValue('a', 1, 2)"), 40)
f = f + 'EXPECT'('value empty name', 'RAISES'("ZodErValue('')"), 40)
f = f + 'EXPECT'('set empty name', 'RAISES'("ZodErValue('', 1)"), 40)
f = f + 'EXPECT'('set omitted name', 'RAISES'("ZodErValue(, 1)"), 40)
f = f + 'EXPECT'('drop no args', 'RAISES'("ZodErDrop()"), 40)
f = f + 'EXPECT'('drop empty', 'RAISES'("ZodErDrop('')"), 40)
f = f + 'EXPECT'('drop two args', 'RAISES'("ZodErDrop('a', 'b')"), 40)
f = f + 'EXPECT'('drop omitted first', 'RAISES'("ZodErDrop(, 'b')"), 40)
f = f + 'EXPECT'('bad symbol fetch', ZodErValue('a b'), '')
f = f + 'EXPECT'('bad symbol set', ZodErValue('a b', 1), 'ERROR:')
call ZodErValue 'COUNT', 7
f = f + 'EXPECT'('still serving', ZodErValue('COUNT', 8) || ZodErValue('COUNT'), 8)
if f = 0 then say 'shr_values: all passed'
exit f
