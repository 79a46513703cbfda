/* ops.rexx: per-operation times of the package's calls from one REXX
   program. Argument: rounds, target seconds per timed loop, and the
   operations to time (default all). Prints one line per operation and
   round, "op NAME ROUND USEC", the loop's own cost not yet taken off;
   rounds are interleaved so that a slow minute hits every operation. */
parse arg rounds target opList
if rounds = '' then rounds = 7
if target = '' then target = 0.03
if opList = '' then opList = 'loop plain set fetch fetch4k drop envset envfetch'
call RxFuncAdd 'ZolLoadFuncs', 'zoder', 'ZolLoadFuncs'
call ZolLoadFuncs
big = copies('x', 4096)
x = ZodErValue('BENCHS', 'abcdefgh')   /* starts the server, creates the names */
x = ZodErValue('BENCHL', big)
x = VALUE('ZODER_BENCH', 'abcdefgh', 'ENVIRONMENT')
if length(ZodErValue('BENCHL')) \= 4096 then do
  say 'error: 4 KiB fetch came back' length(ZodErValue('BENCHL')) 'long'
  exit 1
end

/* Calibrate: enough iterations for about `target` seconds each. */
do k = 1 to words(opList)
  op = word(opList, k)
  n = 200
  do until t >= 0.005
    t = RunOp(op, n)
    if t < 0.005 then n = n * 4
  end
  count.op = max(200, trunc(n * target / t))
end
do r = 1 to rounds
  do k = 1 to words(opList)
    op = word(opList, k)
    t = RunOp(op, count.op)
    say 'op' op r format(t * 1000000 / count.op, , 4)
  end
end
exit 0

/* Runs n iterations of one operation; returns the elapsed seconds. */
RunOp: procedure expose big
  parse arg op, n
  select
    when op = 'loop' then do
      call time 'R'; do n; nop; end; return time('E')
    end
    when op = 'plain' then do
      call time 'R'; do n; x = ZodErPrfClose('zoder-bench-none'); end; return time('E')
    end
    when op = 'set' then do
      call time 'R'; do n; x = ZodErValue('BENCHS', 'abcdefgh'); end; return time('E')
    end
    when op = 'fetch' then do
      call time 'R'; do n; x = ZodErValue('BENCHS'); end; return time('E')
    end
    when op = 'fetch4k' then do
      call time 'R'; do n; x = ZodErValue('BENCHL'); end; return time('E')
    end
    when op = 'drop' then do
      call time 'R'; do n; x = ZodErDrop('BENCHD'); end; return time('E')
    end
    when op = 'envset' then do
      call time 'R'; do n; x = VALUE('ZODER_BENCH', 'abcdefgh', 'ENVIRONMENT'); end; return time('E')
    end
    when op = 'envfetch' then do
      call time 'R'; do n; x = VALUE('ZODER_BENCH', , 'ENVIRONMENT'); end; return time('E')
    end
  end
  return 0
