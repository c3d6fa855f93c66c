"""What the window tests share: each test imports these modules, never another test."""
