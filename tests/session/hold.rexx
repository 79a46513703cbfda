/* Stays connected to the session until MARKER.go exists; MARKER gets
   "ready" once it has made its first call. Under zoder-run the thread's
   number comes first. */
parse arg marker more .
if more \= '' then marker = more
call RxFuncAdd 'ZolLoadFuncs', 'zoder', 'ZolLoadFuncs'
call ZolLoadFuncs
call ZodErValue 'HELD', 1
call lineout marker, 'ready'
call lineout marker
/* No ADDRESS SYSTEM to pause: Regina's fork crashes under ThreadSanitizer. */
do until stream(marker'.go', 'c', 'query exists') \= ''
    call ZodErValue 'HELD'
end
exit 0
