-- Runs at the start of each answer from the shop's program (lighttpd's
-- mod_magnet). The program writes two Content-Type lines: the default
-- "application/set-payment-initiation", then "text/html" for a page. lighttpd
-- joins repeated lines into one value with "\r\nContent-Type: " between
-- them. Keep only the last, as a browser would read it, and give HTML and
-- plain text the code page the shop writes them in.
local r = lighty.r
local value = r.resp_header["Content-Type"]
if value == nil then
  return 0
end
local last = value:match("([^\n]*)$"):gsub("^%s*Content%-Type:%s*", ""):gsub("%s+$", "")
local media = last:lower()
if (media == "text/html" or media == "text/plain") then
  last = last .. "; charset=windows-1250"
end
r.resp_header["Content-Type"] = last
return 0
