#include <gtest/gtest.h>
int placeholder_differential;
