from quarn.cli.main import main

raise SystemExit(main())
