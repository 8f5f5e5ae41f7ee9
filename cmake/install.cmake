# Install rules: programs, sample files and manual pages.
