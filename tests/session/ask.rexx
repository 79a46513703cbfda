/* ask.rexx all: set, fetch and drop A, results joined by '/';
   ask.rexx fetch NAME: NAME's value. */
parse arg mode name .
call RxFuncAdd 'ZolLoadFuncs', 'zoder', 'ZolLoadFuncs'
call ZolLoadFuncs
if mode = 'fetch' then say ZodErValue(name)
else say ZodErValue('A', 1)'/'ZodErValue('A')'/'ZodErDrop('A')
