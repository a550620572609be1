-- Runs at the start of each answer from the shop's program (lighttpd's
-- mod_magnet). The program writes two Content-Type lines: the default
-- "application/set-payment-initiation", then "text/html" for a page. lighttpd
-- joins repeated lines into one value with "\r\nContent-Type: " between
-- them ("content-type: " over HTTP/2). Keep only the last, as a browser
-- would read it, and give HTML and plain text the code page the shop
-- writes them in.
local r = lighty.r
local value = r.resp_header["Content-Type"]
if value == nil then
  return 0
end
-- Over HTTP/2 (https) the joined name is in lower case.
local last = value:match("([^\n]*)$"):gsub("^%s*[Cc][Oo][Nn][Tt][Ee][Nn][Tt]%-[Tt][Yy][Pp][Ee]:%s*", "")
last = last:gsub("%s+$", "")
local media = last:lower()
if (media == "text/html" or media == "text/plain") then
  last = last .. "; charset=windows-1250"
end
r.resp_header["Content-Type"] = last
return 0
