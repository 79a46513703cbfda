/* Adds its argument to the session's GREETING and notes it in SEEN. */
parse arg who
call RxFuncAdd 'ZolLoadFuncs', 'zoder', 'ZolLoadFuncs'
call ZolLoadFuncs
call ZodErValue 'GREETING', ZodErValue('GREETING') who
call ZodErValue 'SEEN.'who, 'yes'
