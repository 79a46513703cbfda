/* envload.rexx WHEN: sets ZODER_SESSION to 'gone' in the environment
   'before' or 'after' the RxFuncAdd that loads the package, then sets,
   fetches and drops A as ask.rexx all does. */
parse arg when .
if when = 'before' then call value 'ZODER_SESSION', 'gone', 'ENVIRONMENT'
call RxFuncAdd 'ZolLoadFuncs', 'zoder', 'ZolLoadFuncs'
if when = 'after' then call value 'ZODER_SESSION', 'gone', 'ENVIRONMENT'
call ZolLoadFuncs
say ZodErValue('A', 1)'/'ZodErValue('A')'/'ZodErDrop('A')
