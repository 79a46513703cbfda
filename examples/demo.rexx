/* demo.rexx: the package's functions in one program.
   Run: regina examples/demo.rexx (with a /: regina takes a bare name from
   REGINA_MACROS or PATH, not from the current directory) */
loaded = RxFuncAdd('ZolLoadFuncs', 'zoder', 'ZolLoadFuncs')
if loaded \= 0 & loaded \= 10 then do  /* 10: this thread has it already */
    say 'cannot load zoder:' RxFuncErrMsg()
    exit 1
end
call ZolLoadFuncs

say 'Shared variables'
say '  first set of GREETING returns:' ZodErValue('GREETING', 'hello, world') '(as the first set of any name does)'
say '  second set returns:          [' || ZodErValue('greeting', 'Hello, world') || ']'
say '  fetch (any case):           ' ZodErValue('Greeting')
big = copies('0123456789', 100000)
call ZodErValue 'BIG', big
say '  a 1,000,000-byte value comes back whole:' (ZodErValue('BIG') == big)
call ZodErValue 'i', 7
call ZodErValue 'ROW.7', 'seventh row'
say '  ROW.i, with i shared:       ' ZodErValue('ROW.i')
call ZodErDrop 'GREETING'
say '  after a drop:               ' ZodErValue('GREETING')

say 'Profiles'
file = '/tmp/zoder-demo-' || time('S') || '.ini'
say '  open:' ZodErPrfOpen(file)
say '  flush returns [' || ZodErPrfFlush(file) || ']'
say '  close returns [' || ZodErPrfClose(file) || ']'
address system 'rm -f' file
say 'Done.'
