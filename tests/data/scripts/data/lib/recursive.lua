-- Required again while it loads: the second require answers true.
return {inner = require "recursive"}
