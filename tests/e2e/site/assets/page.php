<?php echo "served as a plain file; the query string is not looked at"; ?>
