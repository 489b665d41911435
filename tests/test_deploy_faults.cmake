# Failed deployments wait through every retry (about 18 and 33 seconds).
add_dependencies(${name} stepgate sealkit)
set_tests_properties(${name} PROPERTIES TIMEOUT 600)
