/* threads(): how many threads this process has now, from /proc. (lines()
   cannot be used: /proc files report a size of 0.) */
file = '/proc/self/status'
count = -1
do forever
    line = linein(file)
    if stream(file, 'S') \= 'READY' then leave
    parse var line key ':' value
    if key = 'Threads' then count = strip(translate(value, ' ', '09'x))
end
call stream file, 'C', 'CLOSE'
return count
