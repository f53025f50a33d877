return false, "second"
