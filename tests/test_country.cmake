# Every reload waits out its grace period; a table of several hundred
# thousand rows is generated and loaded.
set_tests_properties(test_country PROPERTIES TIMEOUT 900)
