/* Registration as a user does it: load under 'zoder', the functions come
   under 'ZODER'; withdraw, register again; error 40 for arguments. */
f = 0
call RxFuncAdd 'ZolLoadFuncs', 'zoder', 'ZolLoadFuncs'
names = 'ZodErPrfOpen ZodErPrfClose ZodErPrfFlush ZodErValue ZodErDrop ZolLoadFuncs ZolDropFuncs'
do i = 1 to words(names)
    if word(names, i) \= 'ZolLoadFuncs' then
        f = f + 'EXPECT'('not yet' word(names, i), RxFuncQuery(word(names, i)), 1)
end
r = ZolLoadFuncs()
f = f + 'EXPECT'('load result', r, '')
do i = 1 to words(names)
    f = f + 'EXPECT'('registered' word(names, i), RxFuncQuery(word(names, i)), 0)
end
f = f + 'EXPECT'('load again', ZolLoadFuncs(), '')

/* State survives a withdrawal. */
call ZodErValue 'KEPT', 'still here'
f = f + 'EXPECT'('drop result', ZolDropFuncs(), '')
do i = 1 to words(names)
    f = f + 'EXPECT'('withdrawn' word(names, i), RxFuncQuery(word(names, i)), 1)
end

/* Register again, this time through the upper-case module name. */
call RxFuncAdd 'ZolLoadFuncs', 'ZODER', 'ZolLoadFuncs'
call ZolLoadFuncs
f = f + 'EXPECT'('kept across withdrawal', ZodErValue('KEPT'), 'still here')
f = f + 'EXPECT'('drop when none registered', ZolDropFuncs(), '')
call RxFuncAdd 'ZolLoadFuncs', 'zoder', 'ZolLoadFuncs'
call ZolLoadFuncs

/* Any argument, omitted ones included, is error 40 and changes nothing. */
f = f + 'EXPECT'('load with arg', 'RAISES'("ZolLoadFuncs('x')"), 40)
f = f + 'EXPECT'('load with omitted', 'RAISES'("ZolLoadFuncs(,'x')"), 40)
f = f + 'EXPECT'('drop with arg', 'RAISES'("ZolDropFuncs(1)"), 40)
f = f + 'EXPECT'('still registered', RxFuncQuery('ZodErValue'), 0)
/* Regina drops trailing omitted arguments: this is a call with none. */
f = f + 'EXPECT'('drop with trailing omitted', ZolDropFuncs(,), '')
f = f + 'EXPECT'('withdrawn by (,)', RxFuncQuery('ZodErValue'), 1)
if f = 0 then say 'registration: all passed'
exit f
