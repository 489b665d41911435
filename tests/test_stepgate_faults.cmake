# The kill sweeps run the tool a few hundred times; sanitizer builds are slow at it.
set_tests_properties(${name} PROPERTIES TIMEOUT 900)
