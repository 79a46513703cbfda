/* threads.rexx: run with zoder-run -t 4 examples/threads.rexx
   Every thread registers for itself, leaves a note, and waits until it can
   read the notes of all the others. */
parse arg me .
call RxFuncAdd 'ZolLoadFuncs', 'zoder', 'ZolLoadFuncs'
call ZolLoadFuncs
if RxFuncQuery('ZodErValue') \= 0 then do
    say 'The zoder package is not installed (or REGINA_ADDON_DIR is not set).'
    exit 1
end
call ZodErValue 'NOTE.'me, 'thread' me 'was here'
do forever
    missing = 0
    do t = 1 to 4
        if ZodErValue('NOTE.'t) == 'NOTE.'t then missing = missing + 1
    end
    if missing = 0 then leave
    call sleep 0
end
say 'thread' me 'read all four notes, e.g.' ZodErValue('NOTE.' || (me // 4 + 1))
