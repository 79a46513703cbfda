/* expect(label, actual, expected): 0 when actual is exactly expected (==),
   else says what differed and returns 1. Callers add up the results. */
parse arg label, actual, expected
if actual == expected then return 0
if length(actual) > 60 | verify(actual, xrange('20'x, '7e'x)) > 0 then
    actual = length(actual) 'bytes' c2x(left(actual, min(30, length(actual))))
if length(expected) > 60 | verify(expected, xrange('20'x, '7e'x)) > 0 then
    expected = length(expected) 'bytes' c2x(left(expected, min(30, length(expected))))
say 'FAIL' label': got ['actual'], expected ['expected']'
return 1
