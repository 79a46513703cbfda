/* Run with little address space (ulimit -v): a set the server cannot make
   room for must not end the process, and the variables set before stay. */
f = 0
call RxFuncAdd 'ZolLoadFuncs', 'zoder', 'ZolLoadFuncs'
call ZolLoadFuncs
call ZodErValue 'KEEP', 'kept'
parse arg n .
big = copies('x', n)
r = ZodErValue('BIG', big)
f = f + 'EXPECT'('the big set: new, or refused', r, 'ERROR:')
drop big
f = f + 'EXPECT'('kept', ZodErValue('KEEP'), 'kept')
/* Either it was refused (unset: its name), or it is there whole; a fetch
   that finds no room to hand it over raises error 40, never a short value. */
signal on syntax name nofetch
v = ZodErValue('BIG')
signal off syntax
if v \== 'BIG' & length(v) \= n then do
    say 'FAIL the big value came back with' length(v) 'characters'
    f = f + 1
end
drop v
after:
call ZodErValue 'AFTER', 'after'
f = f + 'EXPECT'('the server goes on', ZodErValue('AFTER'), 'after')
if f = 0 then say 'memory: all passed'
exit f
nofetch:
if rc \= 40 then do; say 'FAIL fetch raised' rc; f = f + 1; end
signal after
