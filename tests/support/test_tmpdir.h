// Scratch directory of one test process. ctest runs every test case as a process of
// its own and many at once, so each process gets a directory of its own below the
// area's scratch root; it is removed when the process ends.
#ifndef MUPA_TEST_TMPDIR_H
#define MUPA_TEST_TMPDIR_H

const char* mupa_test_tmpdir();

#endif
