# Scheduling at the root of rodudo: the scheduler and its policies (over the narrow views of
# scheduler_view.h), redundant stream writes and the sending-pass helpers.
mps_library(rodudo_scheduler SOURCES scheduler.cpp scheduler_policies.cpp
  PUBLIC_DEPS rodudo_config rodudo_congestion rodudo_handshake rodudo_protocol common)
mps_test(rodudo_scheduler_test SOURCES test/scheduler_test.cpp DEPS rodudo_scheduler)

mps_library(rodudo_redundant_write SOURCES redundant_write.cpp PUBLIC_DEPS rodudo_protocol common)
mps_test(rodudo_redundant_write_test SOURCES test/redundant_write_test.cpp DEPS rodudo_redundant_write)

mps_library(rodudo_sending_pass SOURCES sending_pass.cpp
  PUBLIC_DEPS rodudo_scheduler rodudo_packer rodudo_datagram rodudo_ackhandler rodudo_utils common)
mps_test(rodudo_sending_pass_test SOURCES test/sending_pass_test.cpp DEPS rodudo_sending_pass rodudo_crypto)
