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
do until stream(marker'.go', 'c', 'query exists') \= ''
    address system 'sleep 0.05'
end
exit 0
