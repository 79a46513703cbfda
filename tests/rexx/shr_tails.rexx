/* Compound names whose tail components resolve to long values stay apart:
   the interpreter's pool would make one variable of all whose component is
   longer than 256 characters. Values that differ from the names, so that a
   lost set cannot pass for a fetch of an unset name. */
f = 0
call RxFuncAdd 'ZolLoadFuncs', 'zoder', 'ZolLoadFuncs'
call ZolLoadFuncs

lengths = '256 257 300 2000'
do k = 1 to words(lengths)
    n = word(lengths, k)
    call ZodErValue 'I', copies('x', n)
    call ZodErValue 'J', copies('y', n)
    call ZodErValue 'K', 'kv'
    call ZodErValue 's.i', 'value i' n
    call ZodErValue 's.j', 'value j' n
    call ZodErValue 's.k.i', 'value k.i' n
    f = f + 'EXPECT'('s.i' n, ZodErValue('s.i'), 'value i' n)
    f = f + 'EXPECT'('s.j' n, ZodErValue('s.j'), 'value j' n)
    f = f + 'EXPECT'('s.k.i' n, ZodErValue('S.K.I'), 'value k.i' n)
    /* The same variable reached by its derived name. */
    f = f + 'EXPECT'('derived' n, ZodErValue('S.kv.'copies('x', n)), 'S.KV.'copies('X', n))
    call ZodErDrop 's.i'
    f = f + 'EXPECT'('dropped s.i' n, ZodErValue('s.i'), 'S.'copies('X', n))
    f = f + 'EXPECT'('s.j after drop' n, ZodErValue('s.j'), 'value j' n)
    call ZodErDrop 's.j'
    call ZodErDrop 's.k.i'
end

/* Unset: the derived name, tail in capitals, short or long. */
call ZodErValue 'T', 'Tail'
f = f + 'EXPECT'('unset short', ZodErValue('q.t'), 'Q.TAIL')
call ZodErValue 'T', copies('ab', 200)
f = f + 'EXPECT'('unset long', ZodErValue('q.t.1'), 'Q.'copies('AB', 200)'.1')
/* A name that is not a symbol stays refused whatever its tail. */
f = f + 'EXPECT'('not a symbol', ZodErValue('a b.t', 'x'), 'ERROR:')

if f = 0 then say 'shr_tails: all passed'
exit f
