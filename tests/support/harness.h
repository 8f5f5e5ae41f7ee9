// Test harness: runs the real programs (placeholder).
#pragma once
