/* Compound names through the shared variables, call by call against the
   same names as this program's own variables: tails that resolve to around
   256 and 2,048 characters in one and in several components, every byte
   value in a component, sets, fetches, drops and stem drops in sequences.
   Where no request of the pool holds a name (a tail that resolves to more
   than 256 characters and holds a byte that is not a symbol character; a
   tail written longer than 2,048 characters) the calls are refused: a set
   gives ERROR:, a fetch '', a drop nothing, and the program's own variables
   are left alone for it.
   Arguments: none, or the section of the table to run first; 'random SEED
   COUNT' for COUNT random calls from SEED (reproducible). */
parse arg mode seed count
f = 0
checks = 0
symch = xrange('A', 'Z')xrange('a', 'z')xrange('0', '9')'.!?_@#$'
call RxFuncAdd 'ZolLoadFuncs', 'zoder', 'ZolLoadFuncs'
call ZolLoadFuncs
/* The names below are those of this program's variables too: none of them
   may be set by anything but Check and SetVar. */
drop S. C1 C2 C3 C4 D E
if mode = 'random' then call RandomCalls seed, count
else call Table mode
if f = 0 then say 'shr_tails_table:' checks 'checks, all passed'
exit f \= 0

/* The sections in turn, FIRST first: whether the symbolic interface cuts a
   tail depends on the longest tail the interpreter has resolved so far in
   the process (it grows its room then), so each of these runs first in a
   process of its own once. */
Table:
    parse arg first
    sections = 'Crash Shapes Bytes Written'
    if first \= '' then sections = first delword(sections, wordpos(first, sections), 1)
    do sec = 1 to words(sections)
        interpret 'call' word(sections, sec)
    end
    return

Crash:
    /* The fault that crashed the pool: a 256-byte set through a
       300-character tail, a fetch through an unset 513-character tail of
       two components, a stem drop. */
    call SetVar 'C1', copies('x', 300)
    call SetVar 'C2', copies('a', 256)
    call SetVar 'C3', copies('b', 256)
    call Check 'crash', 'set', 's.c1', copies('v', 256)
    call Check 'crash', 'fetch', 's.c2.c3'
    call Check 'crash', 'drop', 'S.'
    call Check 'crash', 'fetch', 's.c1'
    call Check 'crash', 'set', 's.c2.c3', 'after'
    call Check 'crash', 'fetch', 's.c2.c3'
    call Check 'crash', 'drop', 'S.'
    return

Shapes:
    /* Component lengths: several of up to 256 characters whose sum with
       the dots is just under, at and over 256 (first, while the pool has
       seen no long name), then one component, and around 2,048. */
    shapes = '128,128 200,57 256,1 10,250 1,254 1,255 2,254 100,100,54 100,100,55',
        '200,200,200 64,64,64,64 255,0,0 1 255 256 257 300 2047 2048 2049 5000',
        '100,200,10 300,10 10,300,10 1000,1000,47 1000,1000,48 2048,2048 0,300 300,0'
    do k = 1 to words(shapes)
        shape = translate(word(shapes, k), ' ', ',')
        do c = 1 to words(shape)
            call SetVar 'C'c, copies(d2c(c2d('f') + c), word(shape, c))
        end
        n = words(shape)
        call Variants 'C'n
        call Sequence 'shape' word(shapes, k), Names(n), k
    end
    return

Bytes:
    /* Every byte in a short component (the symbolic interface keeps it),
       in a long one and in the first of two long ones (kept when a symbol
       character, else refused). */
    do b = 0 to 255
        call SetVar 'C1', 'k'd2c(b)'k'
        call Variants 'C1'
        call Sequence 'byte' b 'short', Names(1), b
        call SetVar 'C1', copies('k', 299)d2c(b)
        call Variants 'C1'
        call Sequence 'byte' b 'long', Names(1), b
        call SetVar 'C1', copies('m', 150)d2c(b)copies('m', 10)
        call SetVar 'C2', copies('n', 150)
        call Variants 'C2'
        call Sequence 'byte' b 'first of two', Names(2), b
    end
    return

Written:
    /* Tails as written, their components unset: resolved to themselves in
       capitals, refused past 2,048 characters. */
    call DropVar 'C1'
    call DropVar 'C2'
    do k = 1 to 4
        parse value word('255 256,1 2048 1000,1047 2049 1000,1048', k) with l1 ',' l2
        a = 's.'copies('w', l1)
        if l2 \= '' then a = a'.'copies('x', l2)
        call Sequence 'written' l1 l2, a left(a, length(a) - 1)'y' left(a, length(a) - 1)'z', k
    end
    return

/* COUNT calls chosen from SEED among a few stems' worth of names, the
   component variables changed among them. */
RandomCalls: procedure expose S. C1 C2 C3 C4 D E f checks symch
    parse arg seed, count
    /* Seeded once the server runs: starting its interpreter instance seeds
       the process's generator afresh. */
    call ZodErValue 'C1'
    call random 0, 1, seed
    lengths = '0 1 100 200 255 256 257 300 513 600 2049'
    parts = 'C1 C2 C3 C4 D E 1 7a'
    do i = 1 to count
        r = random(0, 99)
        if r < 15 then do
            v = copies(d2c(random(97, 122)), word(lengths, random(1, words(lengths))))
            if random(0, 3) = 0 & v \== '' then v = overlay(d2c(random(0, 255)), v, random(1, length(v)))
            call SetVar word('C1 C2 C3 C4 D E', random(1, 6)), v
            iterate
        end
        name = 's'
        do c = 1 to random(1, 4)
            if random(0, 9) = 0 then name = name'.'
            else name = name'.'word(parts, random(1, words(parts)))
        end
        /* Not the stem itself: whether a set through its value is new is
           not for plain REXX to say. */
        if name == 's.' then name = 's..'
        label = 'seed' seed 'call' i
        select
        when r < 45 then call Check label, 'set', name, copies(d2c(random(33, 126)), word('0 1 255 256 257 1000', random(1, 6)))
        when r < 80 then call Check label, 'fetch', name
        when r < 97 then call Check label, 'drop', name
        otherwise call Check label, 'drop', 'S.'
        end
    end
    return

/* D and E: the last component's variable with its last character changed,
   so that names with them differ from one with it only past that point. */
Variants: procedure expose S. C1 C2 C3 C4 D E
    parse arg last
    v = value(last)
    if v == '' then v = 'q'
    call SetVar 'D', left(v, length(v) - 1)'1'
    call SetVar 'E', left(v, length(v) - 1)'2'
    return

/* s.c1...cn, s.c1...d and s.c1...e for n components. */
Names: procedure
    parse arg n
    a = 's'
    do c = 1 to n - 1
        a = a'.c'c
    end
    return a'.c'n a'.d' a'.e'
    
/* Sets, fetches and drops of a, of b (which differs from a past the point
   where the symbolic interface would cut it) and of unset u; values of 0
   to 257 bytes. */
Sequence: procedure expose S. C1 C2 C3 C4 D E f checks symch
    parse arg label, a b u, k
    v = word('0 1 255 256 257', k // 5 + 1)
    v1 = left(copies('1v', 200), v)
    v2 = left(copies('2w', 200), v + 1)
    call Check label, 'set', a, v1
    call Check label, 'set', b, v2
    call Check label, 'fetch', a
    call Check label, 'fetch', b
    call Check label, 'fetch', u
    call Check label, 'set', a, 'again'
    call Check label, 'fetch', a
    call Check label, 'drop', a
    call Check label, 'fetch', a
    call Check label, 'fetch', b
    call Check label, 'set', a, v2
    call Check label, 'drop', 'S.'
    call Check label, 'fetch', a
    call Check label, 'fetch', b
    call Check label, 'fetch', u
    return

SetVar: procedure expose S. C1 C2 C3 C4 D E
    parse arg name, v
    call value name, v
    call ZodErValue name, v
    return

DropVar: procedure expose S. C1 C2 C3 C4 D E
    parse arg name
    interpret 'drop' name
    call ZodErDrop name
    return

/* One call, shared and plain, and what it must give. The shared call goes
   first: the plain side resolves the name, which grows the interpreter's
   room for tails. The plain side is written out as REXX statements: VALUE()
   and SYMBOL() of a compound name resolve its tail in that room as the
   pool's symbolic interface does. */
Check: procedure expose S. C1 C2 C3 C4 D E f checks symch
    parse arg label, op, name, v
    select
    when op == 'set' then got = ZodErValue(name, v)
    when op == 'fetch' then got = ZodErValue(name)
    otherwise got = ZodErDrop(name)
    end
    refused = Refused(name)
    select
    when op == 'set' then do
        if refused then want = 'ERROR:'
        else if IsSet(name) then want = ''
        else want = 'ERROR:'
        if \refused then interpret name '= v'
    end
    when op == 'fetch' then do
        if refused then want = ''
        else if IsSet(name) then interpret 'want =' name
        else interpret 'want = translate('name')'  /* unset: its name in capitals */
    end
    otherwise
        if \refused then interpret 'drop' name
        want = ''
    end
    checks = checks + 1
    f = f + 'EXPECT'(label':' op left(name, 40) length(name) '(refused' refused')', got, want)
    return

IsSet: procedure expose S. C1 C2 C3 C4 D E
    parse arg name
    signal on novalue name IsSetNot
    interpret 'name =' name
    return 1
IsSetNot:
    return 0

/* Whether no request of the pool holds the name. */
Refused: procedure expose S. C1 C2 C3 C4 D E symch
    parse arg name
    rest = substr(name, pos('.', name) + 1)
    if pos('.', name) = 0 | rest == '' then return 0
    if length(rest) > 2048 then return 1
    tail = ''
    do forever
        p = pos('.', rest)
        if p = 0 then part = rest
        else part = left(rest, p - 1)
        if part == '' then nop
        else if symbol(part) == 'VAR' then tail = tail || value(part)
        else tail = tail || translate(part)
        if p = 0 then leave
        tail = tail'.'
        rest = substr(rest, p + 1)
    end
    return length(tail) > 256 & verify(tail, symch) > 0
