/* Profiles on real files: created when missing, held under their names,
   15 at most, closed by a name that differs in A-Z case only, a flush whose
   reopen fails because the directory is gone, long names, wrong calls. */
f = 0
call RxFuncAdd 'ZolLoadFuncs', 'zoder', 'ZolLoadFuncs'
call ZolLoadFuncs
dir = value('ZODER_TEST_TMP', , 'ENVIRONMENT')'/prf_files'
address system 'rm -rf "'dir'" && mkdir -p "'dir'"'

/* Opened and created; the answer is the name as given. */
a = dir'/Alpha.ini'
f = f + 'EXPECT'('absent first', Exists(a), 0)
f = f + 'EXPECT'('open answers its name', ZodErPrfOpen(a), a)
f = f + 'EXPECT'('file created', Exists(a), 1)

/* What cannot be opened gives the empty string and creates nothing. */
f = f + 'EXPECT'('missing directory', ZodErPrfOpen(dir'/none/x.ini'), '')
f = f + 'EXPECT'('a directory', ZodErPrfOpen(dir), '')
f = f + 'EXPECT'('text ends at a zero byte', ZodErPrfOpen('00'x || a), '')

/* Held: delete the file, a flush reopens it under its name and so creates
   it again. After a close the name is gone: the flush creates nothing. */
call Remove a
f = f + 'EXPECT'('flush result', ZodErPrfFlush(translate(a)), '')
f = f + 'EXPECT'('flush reopened the stored name', Exists(a), 1)
f = f + 'EXPECT'('close by upper case', ZodErPrfClose(translate(a)), '')
f = f + 'EXPECT'('closed', Held(a), 0)

/* Case folding is A-Z only: an accented capital is another name. */
e = dir'/'x2c('C389')'t'x2c('C389')'.ini'
call ZodErPrfOpen e
call ZodErPrfClose dir'/'x2c('C3A9')'t'x2c('C3A9')'.ini'
f = f + 'EXPECT'('accent case is not folded', Held(e), 1)
call ZodErPrfClose dir'/'x2c('C389')'T'x2c('C389')'.INI'
f = f + 'EXPECT'('ASCII case is folded', Held(e), 0)
/* Names, not paths: the same file by another spelling is another name. */
call ZodErPrfOpen a
call ZodErPrfClose dir'/./Alpha.ini'
call ZodErPrfClose dir'//Alpha.ini'
f = f + 'EXPECT'('other spellings close nothing', Held(a), 1)
call ZodErPrfClose a

/* The same name twice takes two slots; each close empties one. */
call ZodErPrfOpen a
call ZodErPrfOpen a
call ZodErPrfClose a
f = f + 'EXPECT'('second copy still held', Held(a), 1)
call ZodErPrfClose a
f = f + 'EXPECT'('both closed', Held(a), 0)

/* Fifteen slots; the sixteenth open tries nothing, so creates no file. */
do i = 1 to 15
    p.i = dir'/p'i'.ini'
    if ZodErPrfOpen(p.i) \== p.i then f = f + 'EXPECT'('open' i, 'failed', p.i)
end
f = f + 'EXPECT'('sixteenth', ZodErPrfOpen(dir'/p16.ini'), '')
f = f + 'EXPECT'('sixteenth not created', Exists(dir'/p16.ini'), 0)
call ZodErPrfClose p.7
f = f + 'EXPECT'('a closed slot is free', ZodErPrfOpen(dir'/p16.ini'), dir'/p16.ini')

/* A flush whose directory is gone leaves a name-only slot: free for an
   open, still found by name, reopened by a flush once the directory is
   back, emptied by a close. */
call ZodErPrfClose p.3
g = dir'/gone/g.ini'
address system 'mkdir "'dir'/gone"'
f = f + 'EXPECT'('open in gone', ZodErPrfOpen(g), g)
address system 'rm -rf "'dir'/gone"'
f = f + 'EXPECT'('flush, directory gone', ZodErPrfFlush(g), '')
address system 'mkdir "'dir'/gone"'
call ZodErPrfFlush g
f = f + 'EXPECT'('retried by the next flush', Exists(g), 1)
address system 'rm -rf "'dir'/gone"'
call ZodErPrfFlush g
q = dir'/q.ini'
f = f + 'EXPECT'('name-only slot is free', ZodErPrfOpen(q), q)
address system 'mkdir "'dir'/gone"'
call ZodErPrfFlush g
f = f + 'EXPECT'('its name was replaced', Exists(g), 0)
call ZodErPrfClose q
do i = 1 to 15
    call ZodErPrfClose p.i
end
call ZodErPrfClose dir'/p16.ini'

/* A name-only slot emptied by a close. */
call ZodErPrfOpen g
address system 'rm -rf "'dir'/gone"'
call ZodErPrfFlush g
call ZodErPrfClose g
address system 'mkdir "'dir'/gone"'
call ZodErPrfFlush g
f = f + 'EXPECT'('close emptied the name-only slot', Exists(g), 0)

/* A name of 256 characters or more comes back whole. */
long = dir'/'copies('d', 200)'/'copies('n', 120)'.ini'
address system 'mkdir -p "'dir'/'copies('d', 200)'"'
r = ZodErPrfOpen(long)
f = f + 'EXPECT'('long name length', length(r), length(long))
f = f + 'EXPECT'('long name whole', r, long)
f = f + 'EXPECT'('long file created', Exists(long), 1)
f = f + 'EXPECT'('long name held', Held(long), 1)
call ZodErPrfClose long
f = f + 'EXPECT'('long name closed', Held(long), 0)

/* Wrong calls are error 40. */
f = f + 'EXPECT'('open no arg', 'RAISES'("ZodErPrfOpen()"), 40)
f = f + 'EXPECT'('open empty', 'RAISES'("ZodErPrfOpen('')"), 40)
f = f + 'EXPECT'('open two', 'RAISES'("ZodErPrfOpen('a', 'b')"), 40)
f = f + 'EXPECT'('open omitted first', 'RAISES'("ZodErPrfOpen(, 'b')"), 40)
f = f + 'EXPECT'('close no arg', 'RAISES'("ZodErPrfClose()"), 40)
f = f + 'EXPECT'('close two', 'RAISES'("ZodErPrfClose('a', 'b')"), 40)
f = f + 'EXPECT'('flush no arg', 'RAISES'("ZodErPrfFlush()"), 40)
f = f + 'EXPECT'('flush two', 'RAISES'("ZodErPrfFlush('a', 'b')"), 40)
f = f + 'EXPECT'('unknown name', ZodErPrfClose(dir'/never.ini'), '')
f = f + 'EXPECT'('unknown flush', ZodErPrfFlush(dir'/never.ini'), '')
f = f + 'EXPECT'('unknown flush creates nothing', Exists(dir'/never.ini'), 0)

if f = 0 then say 'prf_files: all passed'
exit f

Exists: procedure
    return stream(arg(1), 'c', 'query exists') \== ''

Remove: procedure
    address system 'rm -f "'arg(1)'"'
    return

/* Whether a name is held in the table: with its file removed, a flush
   creates it again only if a slot holds the name. The file is back
   afterwards either way. */
Held: procedure
    name = arg(1)
    call Remove name
    call ZodErPrfFlush name
    held = Exists(name)
    if \held then address system ': > "'name'"'
    return held
