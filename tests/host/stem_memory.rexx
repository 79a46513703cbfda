/* A stem set that copies its value into N tails, run where there is room
   for the copies (FITS) or not (REFUSED). Refused, it changes nothing and
   the variables and later calls go on; fitted, every tail reads it.
   Usage: stem_memory.rexx TAILS BYTES FITS|REFUSED, or TAILS 0 TAILS to
   set the stem and its tails only. */
parse arg tails bytes want .
f = 0
call RxFuncAdd 'ZolLoadFuncs', 'zoder', 'ZolLoadFuncs'
call ZolLoadFuncs
call ZodErValue 'KEEP', 'kept'
call ZodErValue 'S.', 'd'  /* so that a stem set that is made answers '' */
do i = 1 to tails
    call ZodErValue 'S.'i, 'v'i
end
if want = 'TAILS' then exit 0  /* the stem set is the shell's */
big = copies('b', bytes)
r = ZodErValue('S.', big)
if want = 'REFUSED' then do
    f = f + 'EXPECT'('the stem set', r, 'ERROR:')
    f = f + 'EXPECT'('the first tail', ZodErValue('S.1'), 'v1')
    f = f + 'EXPECT'('the last tail', ZodErValue('S.'tails), 'v'tails)
    f = f + 'EXPECT'('an unset tail', ZodErValue('S.UNSET'), 'd')
end
else do
    f = f + 'EXPECT'('the stem set', r, '')
    f = f + 'EXPECT'('the last tail', ZodErValue('S.'tails), big)
    f = f + 'EXPECT'('an unset tail', ZodErValue('S.UNSET'), big)
end
drop big
f = f + 'EXPECT'('another variable', ZodErValue('KEEP'), 'kept')
f = f + 'EXPECT'('a later set', ZodErValue('KEEP', 'again'), '')
f = f + 'EXPECT'('a later fetch', ZodErValue('KEEP'), 'again')
f = f + 'EXPECT'('a later stem set', ZodErValue('S.', 'small'), '')
f = f + 'EXPECT'('its tails', ZodErValue('S.1') ZodErValue('S.UNSET'), 'small small')
call ZodErDrop 'S.'
if f = 0 then say 'stem_memory' tails bytes want': passed'
exit f
