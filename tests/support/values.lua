-- Values the server sends as text, for the tests that compare what each way of reading rows
-- hands over: column definitions with a literal and the text it comes back as, and a BLOB of
-- every byte value.
local values = {}

-- Column definition, the literal stored, and the text the value comes back as. Every value is a
-- string, whatever the column type: exact for the integers and decimals a Lua number cannot
-- hold, and in the server's own formatting for the rest.
values.cases = {
  { "INT", "-2147483648", "-2147483648" },
  { "INT(5) ZEROFILL", "42", "00042" },
  { "TINYINT", "-128", "-128" },
  { "BIGINT", "-9223372036854775808", "-9223372036854775808" },
  { "BIGINT UNSIGNED", "18446744073709551615", "18446744073709551615" },
  { "DECIMAL(30,9)", "12345678901234567890.123456789", "12345678901234567890.123456789" },
  { "DECIMAL(5,2)", "0.5", "0.50" },
  { "FLOAT", "1.5", "1.5" },
  { "DOUBLE", "0.1", "0.1" },
  { "DOUBLE", "1e300", "1e300" },
  { "YEAR", "2024", "2024" },
  { "DATE", "'2024-02-29'", "2024-02-29" },
  { "TIME", "'-838:59:59'", "-838:59:59" },
  { "TIME(3)", "'12:34:56.789'", "12:34:56.789" },
  { "DATETIME", "'9999-12-31 23:59:59'", "9999-12-31 23:59:59" },
  { "TIMESTAMP NULL", "'2038-01-19 03:14:07'", "2038-01-19 03:14:07" },
  { "ENUM('a','bb')", "'bb'", "bb" },
  { "SET('x','yy')", "'yy,x'", "x,yy" },
  { "BIT(5)", "b'10101'", "\21" },
  { "CHAR(3)", "'ab '", "ab" },  -- CHAR drops trailing spaces
  { "VARCHAR(8)", "'ab '", "ab " },
  { "VARCHAR(8)", "''", "" },   -- empty, not NULL
  { "VARCHAR(8)", "'h\195\169llo'", "h\195\169llo" },
  { "TEXT", "X'610062'", "a\0b" },
  { "VARBINARY(4)", "X'00000000'", "\0\0\0\0" },
  { "BINARY(4)", "X'6100'", "a\0\0\0" },  -- BINARY pads with zero bytes
}

-- Every byte value once, and its hex literal: a BLOB must come back with exactly these bytes.
local hex, bytes = {}, {}
for b = 0, 255 do
  hex[#hex + 1] = ("%02X"):format(b)
  bytes[#bytes + 1] = string.char(b)
end
values.all_bytes_hex, values.all_bytes = table.concat(hex), table.concat(bytes)

return values
