local failing = require "failing"
failing.outer({})
