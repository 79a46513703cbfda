/* Soak: run on many threads of one process by zoder-run; a fixed count of
   mixed operations per thread, every result checked against what this
   thread wrote. Each thread has its own variables (SOAK<thread>.<k> and
   SOAKV<thread>_<k>) and its own profile, so only the sharing of the
   package's machinery is under test, not the order between threads. The
   last profile stays open for the exit routine to close.
   Arguments (from zoder-run): thread number, operations. */
parse arg me ops .
if RxFuncQuery('ZolLoadFuncs') then call RxFuncAdd 'ZolLoadFuncs', 'zoder', 'ZolLoadFuncs'
call ZolLoadFuncs
if datatype(ops, 'W') = 0 then ops = 1000
f = 0
tmp = value('ZODER_TEST_TMP', , 'ENVIRONMENT')
if tmp = '' then tmp = '.'
profile = tmp'/soak-'me'.ini'
slots = 8
names.1 = 'SOAKV'me'_'    /* simple names */
names.2 = 'SOAK'me'.'     /* a stem: tails 1..slots */
sizes = 0 1 5 255 256 257 1000 70000
do k = 1 to slots
    call ZodErDrop names.1 || k
    call ZodErDrop names.2 || k
    set.1.k = 0
    set.2.k = 0
end
isOpen = 0
call random , , me   /* each thread its own, repeatable, sequence */
do i = 1 to ops
    op = random(0, 19)
    k = random(1, slots)
    kind = random(1, 2)
    name = names.kind || k
    select
    when op < 7 then do  /* set */
        n = word(sizes, random(1, words(sizes)))
        v = left(copies(me'/'i'/'k'|'d2c(i // 256), n % 8 + 1), n)
        r = ZodErValue(name, v)
        if set.kind.k then expected = ''; else expected = 'ERROR:'
        f = f + 'EXPECT'(me i 'set' name, r, expected)
        set.kind.k = 1
        val.kind.k = v
    end
    when op < 14 then do  /* fetch, also under the other letter case */
        if random(0, 1) then r = ZodErValue(name); else r = ZodErValue(translate(name, xrange('a', 'z'), xrange('A', 'Z')))
        if set.kind.k then expected = val.kind.k; else expected = translate(name)
        f = f + 'EXPECT'(me i 'fetch' name, r, expected)
    end
    when op < 16 then do  /* drop */
        f = f + 'EXPECT'(me i 'drop' name, ZodErDrop(name), '')
        set.kind.k = 0
    end
    otherwise  /* profile: open, else flush or close */
        if \isOpen then do
            f = f + 'EXPECT'(me i 'open', ZodErPrfOpen(profile), profile)
            isOpen = 1
        end
        else if op < 19 then
            f = f + 'EXPECT'(me i 'flush', ZodErPrfFlush(profile), '')
        else do
            f = f + 'EXPECT'(me i 'close', ZodErPrfClose(profile), '')
            isOpen = 0
        end
    end
    if f > 20 then leave  /* enough said */
end
/* Everything this thread still holds, once more. */
do kind = 1 to 2
    do k = 1 to slots
        name = names.kind || k
        if set.kind.k then f = f + 'EXPECT'(me 'final' name, ZodErValue(name), val.kind.k)
    end
end
if \isOpen then f = f + 'EXPECT'(me 'final open', ZodErPrfOpen(profile), profile)
if f > 0 then say 'soak: thread' me 'failed' f 'checks'
exit f
